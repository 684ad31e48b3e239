// Checks of the scoring function's output, and scoring a frame in batches.
#include "kestrum.h"

namespace kestrum {

using namespace tk;

// Registers the check that each batch's probabilities pass in _split_and_score. The tests run from
// type to shape to cast to range, since each relies on the one before: shape and dtype exist only
// on an array, and the range comparison needs numbers. The first failure raises, so a caller
// either gets a float array back or an exception.
void define_validate_score_probabilities(ClassDef &c) {
    c.def("_validate_score_probabilities", {"self", "probabilities", "expected_rows"}, nullptr,
          [](py::object self, py::object probabilities, py::object expected_rows) -> py::object {
              if (!isinstance_of(probabilities, G("np").attr("ndarray")))
                  raise(Exception(), "The probabilities output of score function is not of type numpy.ndarray.");

              // One row per scored record and one column per training label: 10 records and 3
              // labels require (10, 3). A flat array of 10 fails even when there is a single
              // label, because (10,) differs from (10, 1).
              py::tuple expected_shape =
                  py::make_tuple(expected_rows, py::int_(py::len(self.attr("training_labels"))));
              if (ne(probabilities.attr("shape"), expected_shape))
                  raise(Exception(),
                        format("The shape of probabilities output of score function is {} but should be {}",
                               probabilities.attr("shape"), expected_shape));

              py::object converted;
              try {
                  // Text that reads as a number passes: an array holding "0.5" becomes 0.5, while
                  // "abc" raises ValueError and is reported below.
                  converted = probabilities.attr("astype")(builtin("float"));
              } catch (py::error_already_set &e) {
                  // Only a ValueError is reworded; any other Python error leaves as it was raised.
                  if (!e.matches(ValueError())) throw;
                  raise_in_handler(
                      Exception(),
                      format("The probabilities output of score function is of type `{}` which can not be "
                             "cast to float.",
                             probabilities.attr("dtype").attr("name")),
                      e);
              }

              // NaN fails both comparisons, so it is refused here too.
              py::object np = G("np");
              // Both bounds are inclusive, so exact 0 and 1 pass. Each entry is tested on its own.
              if (!(truth(np.attr("all")(richcompare(converted, py::int_(0), Py_GE))) &&
                    truth(np.attr("all")(richcompare(converted, py::int_(1), Py_LE)))))
                  raise(Exception(), "The probabilities output of score function does not lie between 0 and 1.");
              // The cast copy is the result, so callers must go on with the return value and not
              // with the array they passed in.
              return converted;
          });
}

// Registers the matching check for the predicted labels. It casts them to the type of the training
// labels before comparing, so that, for example, a predicted 1.0 becomes 1 and is found among
// integer labels.
void define_validate_score_predictions(ClassDef &c) {
    c.def("_validate_score_predictions", {"self", "predictions", "expected_rows"}, nullptr,
          [](py::object self, py::object predictions, py::object expected_rows) -> py::object {
              if (!isinstance_of(predictions, G("np").attr("ndarray")))
                  raise(Exception(), "The predictions output of score function is not of type numpy.ndarray.");

              // A one-element tuple: 10 records require (10,), so a column of shape (10, 1) is
              // refused.
              py::tuple expected_shape = py::make_tuple(expected_rows);
              if (ne(predictions.attr("shape"), expected_shape))
                  raise(Exception(),
                        format("The shape of predictions output of score function is {} but should be {}",
                               predictions.attr("shape"), expected_shape));

              py::object classnames_dtype =
                  G("np").attr("array")(self.attr("training_labels")).attr("dtype").attr("name");
              // A cast to object would accept any value unchanged, so object labels turn the
              // predictions into text instead.
              if (eq(classnames_dtype, py::str("object"))) classnames_dtype = py::str("str");
              py::object predictions_dtype = predictions.attr("dtype").attr("name");

              py::object converted;
              try {
                  converted = predictions.attr("astype")(classnames_dtype);
              } catch (py::error_already_set &e) {
                  if (!e.matches(ValueError())) throw;
                  raise_in_handler(Exception(),
                                   format("The predictions output of score function is of type '{}' and can "
                                          "not be cast to training labels' type '{}'.",
                                          predictions_dtype, classnames_dtype),
                                   e);
              }

              // Without training labels there is nothing to compare with, and the predictions are
              // only cast.
              if (py::len(self.attr("training_labels")) != 0) {
                  // Each distinct class is looked up once, however many rows predict it.
                  py::object predicted_classes = G("np").attr("unique")(converted);
                  // The comparison may use lowered copies, while predicted_classes keeps the
                  // original spelling for the error message.
                  py::object temp_predicted_classes = predicted_classes;
                  py::object compared_labels = self.attr("training_labels");
                  // Text labels are compared without regard to letter case.
                  if (eq(G("pd").attr("Series")(self.attr("training_labels")).attr("dtype"), py::str("object"))) {
                      py::list lowered_predictions, lowered_labels;
                      // Going through str lets entries that are not text take part too, compared
                      // by their printed form.
                      for (auto &x : items(predicted_classes)) lowered_predictions.append(str(x).attr("lower")());
                      for (auto &x : items(self.attr("training_labels")))
                          lowered_labels.append(str(x).attr("lower")());
                      temp_predicted_classes = lowered_predictions;
                      compared_labels = lowered_labels;
                  }
                  // The test runs one way: every predicted class must be a known label, but a
                  // batch need not predict all labels. With labels "Yes" and "No", a batch of only
                  // "yes" passes.
                  for (auto &x : items(temp_predicted_classes)) {
                      if (!contains(compared_labels, x))
                          raise(G("DriftException"),
                                format("The model predictions {} are different from class names {} in the "
                                       "training data",
                                       predicted_classes, list(self.attr("training_labels"))));
                  }
              }
              // Predictions keep the letter case the score function gave them; lowering served the
              // comparison only.
              return converted;
          });
}

// Registers the batch loop: it slices the frame, scores each slice, validates both outputs and
// stacks them in row order. With 25 rows and a batch size of 10 the slices are 0-10, 10-20 and
// 20-25.
void define_split_and_score(ClassDef &c) {
    c.def("_split_and_score", {"self", "score", "input_df", "batch_size", "progress_bar"}, nullptr,
          [](py::object self, py::object score, py::object input_df, py::object batch_size,
             py::object progress_bar) -> py::object {
              // A batch size below 1 would never advance; refuse it before anything is scored or shown.
              if (isinstance_of(batch_size, builtin("bool")) || isinstance_of(batch_size, G("np").attr("bool_")) ||
                  !isinstance_of(batch_size, py::make_tuple(builtin("int"), G("np").attr("integer"))) ||
                  lt(batch_size, py::int_(1)))
                  raise(Exception(),
                        format("The batch size {!r} is not valid: it must be an integer of at least 1.", batch_size));

              py::object min = G("min");
              py::object probabilities = py::none(), predictions = py::none();
              py::object start = py::int_(0);
              // Capped at the row count, because end - start is the row count the validators
              // demand; a frame shorter than one batch would otherwise fail the shape check.
              py::object end = min(batch_size, py::int_(py::len(input_df)));

              py::object bar = G("tqdm")("total"_a = py::int_(py::len(input_df)),
                                         "desc"_a = "Scoring training dataframe...",
                                         "file"_a = G("sys").attr("stdout"), "unit"_a = "rows",
                                         "dynamic_ncols"_a = true, "disable"_a = !truth(progress_bar));

              // An empty frame never enters the loop: score is not called and the result is a pair
              // of None.
              while (lt(start, py::int_(py::len(input_df)))) {
                  // Slices by position, so the frame's index may hold any labels.
                  py::object batch = getitem(input_df.attr("iloc"), py::slice(start, end, py::none()));
                  // The score function returns the pair in this order: probabilities, then
                  // predictions.
                  auto scored = unpack(score(batch), 2);
                  py::object probability_array = scored[0], prediction_vector = scored[1];
                  // True for the first batch only, as the validators return arrays. That batch
                  // starts the results, since None cannot be stacked.
                  if (probabilities.is_none() && predictions.is_none()) {
                      probabilities = self.attr("_validate_score_probabilities")(probability_array, sub(end, start));
                      predictions = self.attr("_validate_score_predictions")(prediction_vector, sub(end, start));
                  } else {
                      probability_array =
                          self.attr("_validate_score_probabilities")(probability_array, sub(end, start));
                      prediction_vector = self.attr("_validate_score_predictions")(prediction_vector, sub(end, start));
                      // Probabilities are two-dimensional and grow by rows; predictions are flat
                      // and are joined end to end. Row i of both therefore belongs to row i of the
                      // frame.
                      probabilities = G("np").attr("vstack")(py::make_tuple(probabilities, probability_array));
                      predictions = G("np").attr("hstack")(py::make_tuple(predictions, prediction_vector));
                  }
                  // Comes after validation, so the bar counts accepted rows only, and a short last
                  // batch adds just its own size.
                  bar.attr("update")("n"_a = sub(end, start));
                  start = end;
                  // In the 25-row example, end goes 10, 20, 25. Once start is 25 too, the loop
                  // stops.
                  end = min(add(end, batch_size), py::int_(py::len(input_df)));
              }
              bar.attr("close")();
              return py::make_tuple(probabilities, predictions);
          });
}

}  // namespace kestrum
