// Oversampling of the rarer target class, so the drift classifier trains on balanced classes.
#include "kestrum.h"

namespace kestrum {

using namespace tk;

// Counts the 1s and 0s in `train_y`, then tops up the rarer label with copies of its own rows
// until both counts match. No majority row is dropped, and the added rows go at the end,
// unshuffled. `train` and `train_y` must describe the same rows in the same order.
void define_balance_data(ClassDef &c) {
    c.def("_balance_data", {"self", "train", "train_y"}, nullptr,
          [](py::object, py::object train, py::object train_y) -> py::object {
              py::int_ num_correct_predictions(py::len(getitem(train_y, equal(train_y, py::int_(1)))));
              py::int_ num_incorrect_predictions(py::len(getitem(train_y, equal(train_y, py::int_(0)))));

              // Both zero checks come before the division by the minority count below. An empty
              // `train_y` ends in this first error.
              if (eq(num_incorrect_predictions, py::int_(0)))
                  raise(G("DriftException"),
                        "There are no incorrect predictions from the client model. The client model seems to be "
                        "over-fitted. Please retry this configuration after re-training client model.");
              if (eq(num_correct_predictions, py::int_(0)))
                  raise(G("DriftException"),
                        "There are no correct predictions from the client model. The client model seems to be "
                        "under-fitted. Please retry this configuration after re-training client model.");

              // Equal counts make 1 the minority label.
              const bool correct_majority = gt(num_correct_predictions, num_incorrect_predictions);
              py::int_ minority_label(correct_majority ? 0 : 1);
              py::object majority_count = correct_majority ? num_correct_predictions : num_incorrect_predictions;
              py::object minority_count = correct_majority ? num_incorrect_predictions : num_correct_predictions;

              // The index labels of the minority targets serve as row positions in `train`.
              py::object minority_targets = getitem(train_y, equal(train_y, minority_label));
              py::object supplemental_set = getitem(train.attr("iloc"), minority_targets.attr("index"));
              py::list minority_list;
              minority_list.append(minority_label);
              // Every value here is the minority label, so the separate draws below cannot pair a
              // row with a wrong target.
              py::object supplemental_set_y =
                  G("pd").attr("Series")(mul(minority_list, py::int_(py::len(supplemental_set))));
              // With 700 correct and 200 incorrect rows, `repeat_num` is int(3.5) = 3 and
              // `remaining_num` is 700 - 200 * 3 = 100. The remainder stays below the minority
              // count, so sampling without replacement has enough rows.
              py::object repeat_num = builtin("int")(truediv(majority_count, minority_count));
              py::object remaining_num = sub(majority_count, mul(minority_count, repeat_num));

              // Two separate draws from numpy's global generator, made even when nothing is drawn.
              py::object new_train =
                  train.attr("append")(supplemental_set.attr("sample")(remaining_num), "ignore_index"_a = true);
              py::object new_train_y =
                  train_y.attr("append")(supplemental_set_y.attr("sample")(remaining_num), "ignore_index"_a = true);

              // The originals already count as one repeat, so only `repeat_num` - 1 full copies
              // are added: 200 + 100 + 2 * 200 = 700. Equal counts give a repeat of 1 and a
              // remainder of 0, and nothing is added.
              if (gt(repeat_num, py::int_(1))) {
                  py::object copies = sub(repeat_num, py::int_(1));
                  py::list rows, targets;
                  rows.append(supplemental_set);
                  targets.append(supplemental_set_y);
                  new_train = new_train.attr("append")(mul(rows, copies), "ignore_index"_a = true);
                  new_train_y = new_train_y.attr("append")(mul(targets, copies), "ignore_index"_a = true);
              }
              return py::make_tuple(new_train, new_train_y);
          });
}

}  // namespace kestrum
