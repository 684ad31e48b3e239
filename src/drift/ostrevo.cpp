// velquor_utils.drift.ostrevo: the notebook entry point of drift training.
#include "toolkit.h"

namespace ostrevo {

using namespace tk;

namespace {

// Checks a training frame and its drift settings, then trains a drift model, learns data
// constraints and packs both into a tar file, all through one Python class. Construction comes
// first: it validates the input and sets two flags, and each flag decides whether its training
// method does anything at all. The training methods leave their results on the instance, where
// create_archive picks them up, so it is called last. A training run that raises leaves a record
// on the instance, and create_archive consults it before writing anything.
const char *const class_doc =
    "\n"
    "        Wrapper class to validate the input and provide methods to train drift model and archive "
    "it. This class is packaged in velquor_utils library and used in notebook.\n"
    "    ";

// The defaults quoted in this text are written out again in the argument list of the method, so a
// change to one has to be made in both places.
const char *const generate_doc =
    "Generates the drift detection model.\n"
    "\n"
    "Arguments:\n"
    "    score {function} -- scoring function of the monitored model: takes a data frame of the\n"
    "        feature columns and returns a pair of the class probabilities and the predicted labels\n"
    "\n"
    "Keyword Arguments:\n"
    "    optimise {bool} -- train with a randomized hyper-parameter search; with fixed settings\n"
    "        when false (default: {True})\n"
    "    callback {function} -- progress callback called with the stage of the training\n"
    "        (default: {None})\n"
    "    progress_bar {bool} -- show progress bars (default: {True})\n"
    "    batch_size {int} -- number of rows handed to the scoring function per call\n"
    "        (default: {5000})\n";

const char *const learn_doc =
    "Learn constraints\n"
    "\n"
    "Keyword Arguments:\n"
    "    progress_bar {bool} -- show the progress bar (default: {True})\n"
    "    two_column_learner_limit {int} -- largest number of feature columns for which two-column\n"
    "        constraints are learned (default: {200})\n"
    "    categorical_unique_threshold {float} -- number between 0 and 1 that discards columns with\n"
    "        many unique values relative to the rows of the column (default: {0.8})\n"
    "    debug {bool} -- print debug information and hide the progress bar (default: {False})\n";

const char *const archive_doc =
    "Creates a tar file with the drift detection model and constraints\n"
    "\n"
    "Keyword Arguments:\n"
    "    path_prefix {str} -- directory of the tar file, created when missing (default: {\".\"})\n"
    "    file_name {str} -- name of the tar file (default: {\"kestrum.tar.gz\"})\n"
    "\n"
    "Raises:\n"
    "    Exception: if creating the directory, serializing the model or creating the tar file fails\n"
    "    Exception: if the drift detection model did not complete its training\n";

// A list the validation accepts is exactly the list type, no subclass or other sequence.
bool exact_list(py::handle o) { return PyList_CheckExact(o.ptr()); }

// list(set(a) - set(b))
py::list missing_entries(py::handle a, py::handle b) {
    // Going through sets drops duplicates and order: ["x", "y", "y"] against ["x"] gives ["y"].
    // Every entry must be hashable, so a nested list among the columns raises a TypeError here.
    py::object set = builtin("set");
    return list(sub(set(a), set(b)));
}

// Raises at the first check that fails, and writes nothing to the instance except the two flags.
// The order matters: the feature columns are proven to be a non-empty list found in the frame
// before the categorical columns are compared with them.
void validate(py::object self, py::object training_data_frame, py::object drift_detection_input) {
    // Settings are read with get, so an absent key arrives as None rather than as a KeyError; a
    // None problem type matches neither list below.
    py::object problem_type = drift_detection_input.attr("get")("problem_type");

    py::list model_drift_supported_problem_types;
    model_drift_supported_problem_types.append("binary");
    model_drift_supported_problem_types.append("multiclass");
    py::list data_drift_supported_problem_types;
    data_drift_supported_problem_types.append("binary");
    data_drift_supported_problem_types.append("multiclass");
    data_drift_supported_problem_types.append("regression");

    // "binary" and "multiclass" turn on both flags, while "regression" turns on only the data
    // drift flag, so generate_kestrum later returns without making a model for it.
    if (contains(model_drift_supported_problem_types, problem_type))
        self.attr("_enable_model_drift") = py::bool_(true);
    if (contains(data_drift_supported_problem_types, problem_type))
        self.attr("_enable_data_drift") = py::bool_(true);

    // The flags as they stand on the instance, so a flag set earlier keeps the trainer valid.
    if (!truth(self.attr("_enable_model_drift")) && !truth(self.attr("_enable_data_drift"))) {
        raise(Exception(),
              format("Drift detection is not supported for {}. Supported types for model drift are: {}. "
                     "Supported types for data drift are: {}",
                     problem_type, model_drift_supported_problem_types,
                     data_drift_supported_problem_types));
    }

    py::list columns_from_data_frame = list(training_data_frame.attr("columns").attr("values"));

    // An absent label_column is looked up as None and is reported as missing, unless the frame
    // really has a column named None.
    py::object label_column = drift_detection_input.attr("get")("label_column");
    if (!contains(columns_from_data_frame, label_column))
        raise(Exception(), format("'label_column':{} missing in training data", label_column));

    py::object feature_columns = drift_detection_input.attr("get")("feature_columns");
    // None is tested before the length is taken, because len(None) would raise a TypeError instead
    // of this message. A tuple of names is refused too.
    if (feature_columns.is_none() || !exact_list(feature_columns) || py::len(feature_columns) == 0)
        raise(Exception(), "'feature_columns should be a non empty list");

    py::list check_feature_column_existence = missing_entries(feature_columns, columns_from_data_frame);
    if (py::len(check_feature_column_existence) > 0)
        raise(Exception(),
              format("Feature columns missing in training data.Details:{}", check_feature_column_existence));

    // Categorical columns are optional: None or an empty list ends the validation successfully.
    py::object categorical_columns = drift_detection_input.attr("get")("categorical_columns");
    if (categorical_columns.is_none()) return;
    if (!exact_list(categorical_columns)) raise(Exception(), "'categorical_columns' should be a list of values");
    if (py::len(categorical_columns) == 0) return;

    // Compared with the feature columns, not with the frame. With features ["age", "job"] and
    // categorical ["job", "city"], the result is ["city"] and the input is refused, even if the
    // frame has a "city" column.
    py::list check_cat_col_existence = missing_entries(categorical_columns, feature_columns);
    if (py::len(check_cat_col_existence) > 0)
        raise(Exception(),
              format("'categorical_columns' should be subset of feature columns.Details:{}",
                     check_cat_col_existence));
}

// The archive request shared by create_archive and the deprecated create_model_tar.
void request_archive(py::object kestrum, py::object constraints, py::object path_prefix,
                     py::object file_name) {
    // Constraints that were never learned are None and are passed on as None; to_json is called
    // only on a truthy object.
    py::object constraints_json = truth(constraints) ? constraints.attr("to_json")() : py::none();
    G("DriftDetectionModel")
        .attr("create_model_tar")("kestrum"_a = kestrum, "constraints"_a = constraints_json,
                                  "path_prefix"_a = path_prefix, "file_name"_a = file_name);
}

// A generate_kestrum whose training fails records here its model and the classifier that was on
// the model then (none when it stopped before making one): that classifier is untrained, or has
// no accuracies beside it, and must not go out as a valid archive. Any later successful training
// of the model, through generate_kestrum or its own generate, puts a new classifier on it.
const char *const failed_training = "_failed_training";

// The classifier on a model, none when it has none.
py::object classifier_of(const py::object &model) { return py::getattr(model, "dd_model", py::none()); }

// Whether `kestrum` may not be archived: a model that never trained, or one that still holds the
// classifier of its failed training. An object without a classifier field is no drift model of
// ours and is archived as it is.
bool unfinished(const py::object &self, const py::object &kestrum) {
    // No model at all is acceptable: this is the state after learning constraints alone, and it
    // allows an archive for a regression problem.
    if (kestrum.is_none()) return false;
    if (py::hasattr(kestrum, "dd_model") && kestrum.attr("dd_model").is_none()) return true;
    // The record exists only after a failed training, hence the default instead of a plain
    // attribute read.
    py::object failed = py::getattr(self, failed_training, py::none());
    if (failed.is_none()) return false;
    // Both comparisons are by identity. A different model on the instance fails the first, and a
    // classifier replaced by a later training fails the second, so either way the old record no
    // longer blocks the archive. A model without a dd_model field whose training failed still
    // matches, since both sides of the second comparison are then None.
    return getitem(failed, py::int_(0)).is(kestrum) &&
           getitem(failed, py::int_(1)).is(classifier_of(kestrum));
}

void define_trainer() {
    ClassDef c("DriftTrainer", py::tuple(), class_doc);

    c.def("__init__", {"self", "training_dataframe", "drift_detection_input"}, nullptr,
          [](py::object self, py::object training_dataframe, py::object drift_detection_input) {
              // Both flags must exist before validation, which reads them even when the problem
              // type matched neither list.
              self.attr("_enable_model_drift") = py::bool_(false);
              self.attr("_enable_data_drift") = py::bool_(false);
              // Runs before any input is stored, and looks the method up on the instance, so a
              // subclass can replace the check. An exception here ends the construction.
              self.attr("_validate_drift_input")(training_dataframe, drift_detection_input);
              // The frame is kept by reference, so changes the caller makes to it later are seen
              // by the training methods.
              self.attr("training_data_frame") = training_dataframe;
              self.attr("label_column") = drift_detection_input.attr("get")("label_column");
              self.attr("feature_columns") = drift_detection_input.attr("get")("feature_columns");
              self.attr("categorical_columns") = drift_detection_input.attr("get")("categorical_columns");
              // None stands for "not produced yet". Both fields must be set here because
              // create_archive reads them whether or not the training methods were called.
              self.attr("kestrum") = py::none();
              self.attr("constraints") = py::none();
          });

    c.def("_validate_drift_input", {"self", "training_data_frame", "drift_detection_input"}, nullptr,
          [](py::object self, py::object training_data_frame, py::object drift_detection_input) {
              validate(self, training_data_frame, drift_detection_input);
          });

    c.def("generate_kestrum",
          {"self", "score", {"optimise", py::bool_(true)}, {"callback", py::none()},
           {"progress_bar", py::bool_(true)}, {"batch_size", py::int_(5000)}},
          generate_doc,
          [](py::object self, py::object score, py::object optimise, py::object callback,
             py::object progress_bar, py::object batch_size) {
              if (!truth(self.attr("_enable_model_drift"))) return;
              // Training works on its own copy: nothing it does may reach the caller's frame.
              py::object input_df = self.attr("training_data_frame").attr("copy")();
              // Each call builds a new model, so a repeated training does not continue from the
              // previous one.
              py::object model = G("DriftDetectionModel")(
                  self.attr("label_column"), self.attr("feature_columns"), self.attr("categorical_columns"));
              // Stored before training starts, so a failed run leaves its own model on the
              // instance in place of an earlier good one, and create_archive can recognise it by
              // the record below.
              self.attr("kestrum") = model;
              try {
                  self.attr("kestrum").attr("generate")(score, input_df, optimise, callback,
                                                        progress_bar, batch_size);
              } catch (py::error_already_set &) {
                  // The classifier is read after the failure, because generate may have put one on
                  // the model before it raised. The bare throw then hands the caller the original
                  // Python error.
                  self.attr(failed_training) = py::make_tuple(model, classifier_of(model));
                  throw;
              }
              // A success clears the record of an earlier failure. The test is needed because
              // deleting an attribute that is absent raises an AttributeError.
              if (py::hasattr(self, failed_training)) py::delattr(self, failed_training);
          });

    c.def("learn_constraints",
          {"self", {"progress_bar", py::bool_(true)}, {"two_column_learner_limit", py::int_(200)},
           {"categorical_unique_threshold", py::float_(0.8)}, {"debug", py::bool_(false)}},
          learn_doc,
          [](py::object self, py::object progress_bar, py::object two_column_learner_limit,
             py::object categorical_unique_threshold, py::object debug) {
              if (!truth(self.attr("_enable_data_drift"))) return;
              py::object manager = G("DataConstraintMgr")();
              // The limit is inclusive and counts feature columns only, without the label: with
              // the default of 200, a frame with 200 features gets two-column constraints and one
              // with 201 does not.
              py::bool_ enable_two_col_learner(
                  le(py::int_(py::len(self.attr("feature_columns"))), two_column_learner_limit));
              self.attr("constraints") = manager.attr("learn_constraints")(
                  self.attr("training_data_frame"), self.attr("feature_columns"),
                  self.attr("categorical_columns"), progress_bar,
                  "enable_two_col_learner"_a = enable_two_col_learner,
                  "categorical_unique_threshold"_a = categorical_unique_threshold, "debug"_a = debug);
          });

    c.def("create_archive",
          {"self", {"path_prefix", py::str(".")}, {"file_name", py::str("kestrum.tar.gz")}}, archive_doc,
          [](py::object self, py::object path_prefix, py::object file_name) {
              py::object kestrum = self.attr("kestrum");
              // Tested before the request, so a refused archive never reaches create_model_tar and
              // no directory or file is made for it.
              if (unfinished(self, kestrum)) {
                  raise(Exception(),
                        "The drift detection model did not complete its training, so it cannot be "
                        "archived. Run generate_kestrum again and create the archive once it succeeds.");
              }
              request_archive(kestrum, self.attr("constraints"), path_prefix, file_name);
          });

    // Static, so the model and the constraints come from the caller rather than from a trainer.
    // The constraints must be an object with to_json, not its JSON, because request_archive does
    // the conversion.
    c.def_static("create_model_tar",
                 {"kestrum", {"constraints", py::none()}, {"path_prefix", py::str(".")},
                  {"file_name", py::str("kestrum.tar.gz")}},
                 nullptr,
                 [](py::object kestrum, py::object constraints, py::object path_prefix, py::object file_name) {
                     // The warning comes first: where the warning filters turn it into an error,
                     // no archive is requested.
                     warn(G("warnings"),
                          py::str("Call to deprecated method. This method will be removed in the next release."),
                          DeprecationWarning());
                     request_archive(kestrum, constraints, path_prefix, file_name);
                 });

    c.create();
}

void body() {
    import("warnings");
    // The methods look these names up with G when they are called, so the strings here and in the
    // G calls must stay the same.
    from_import("service.core.constraints.manager", {"DataConstraintMgr"});
    from_import("service.core.entity.kestrum", {"DriftDetectionModel"});
    define_trainer();
}

}  // namespace
}  // namespace ostrevo

TK_MODULE(ostrevo, "velquor_utils.drift.ostrevo", ostrevo::body)
