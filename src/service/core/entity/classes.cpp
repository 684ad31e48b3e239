// Which class each probability column stands for, and the probability frame built on those names.
#include "kestrum.h"

namespace kestrum {

using namespace tk;

namespace {

bool training_labels_are_text(py::handle self) {
    return eq(G("pd").attr("Series")(self.attr("training_labels")).attr("dtype"), py::str("object"));
}

// The training labels not yet placed in `predicted_labels`. Text predictions may differ from the
// training labels in letter case only (the prediction check allows it), so a placed text entry
// also uses up the labels it matches without regard to case; otherwise the label left for the
// last column could be one that is already placed under another spelling. An entry that is itself
// a training label uses up only that label, so labels that differ only in case stay apart.
py::object unplaced_labels(py::handle self, const py::list &predicted_labels) {
    py::object set = builtin("set");
    py::object labels = set(self.attr("training_labels"));
    if (!training_labels_are_text(self)) return sub(labels, set(predicted_labels));

    py::object used = set();
    for (auto &entry : items(predicted_labels)) {
        if (entry.is_none()) continue;
        if (contains(labels, entry)) {
            used.attr("add")(entry);
            continue;
        }
        py::object key = str(entry).attr("lower")();
        for (auto &label : items(labels))
            if (eq(str(label).attr("lower")(), key)) used.attr("add")(label);
    }
    return sub(labels, used);
}

}  // namespace

void define_get_probability_dataframe(ClassDef &c) {
    c.def("_get_probability_dataframe", {"self", "probabilities"}, nullptr,
          [](py::object self, py::object probabilities) -> py::object {
              py::list column_names;
              for (auto &label : items(self.attr("predicted_labels")))
                  column_names.append(format("Probability of Class '{}'", label));
              py::object prob_df = G("pd").attr("DataFrame")(probabilities, "columns"_a = column_names);

              // Each row sorted ascending: the last two columns are the two largest probabilities.
              py::object sorted_probs = G("np").attr("sort")(probabilities);
              py::object all_rows = py::slice(py::none(), py::none(), py::none());
              py::object top = getitem(sorted_probs, py::make_tuple(all_rows, py::slice(py::int_(-1), py::none(), py::none())));
              py::object second = getitem(sorted_probs, py::make_tuple(all_rows, py::slice(py::int_(-2), py::int_(-1), py::none())));
              setitem(prob_df, py::str("Probability Difference Between Top Two Classes"), sub(top, second));
              return prob_df;
          });
}

void define_get_predicted_labels(ClassDef &c) {
    c.def("_get_predicted_labels", {"self", "probabilities", "predictions"}, nullptr,
          [](py::object self, py::object probabilities, py::object predictions) -> py::object {
              py::list predicted_labels;
              const size_t slots = py::len(self.attr("training_labels"));
              for (size_t i = 0; i < slots; ++i) predicted_labels.append(py::none());

              py::object np = G("np");
              // Walked lazily: the walk usually ends after a few rows.
              for (py::handle pair : py::iter(builtin("zip")(probabilities, predictions))) {
                  py::object probability = getitem(pair, py::int_(0));
                  py::object prediction = getitem(pair, py::int_(1));

                  // Positions of the row's maximum; more than one is a tie and decides nothing.
                  py::object max_index =
                      np.attr("argwhere")(equal(probability, np.attr("amax")(probability))).attr("flatten")();
                  if (py::len(max_index) > 1) continue;

                  // Placed by its highest column, possibly over an earlier row's label.
                  if (!contains(predicted_labels, prediction))
                      setitem(predicted_labels, getitem(max_index, py::int_(0)), prediction);

                  py::object empty_values = predicted_labels.attr("count")(py::none());
                  if (eq(empty_values, py::int_(1))) {
                      py::object empty_index = predicted_labels.attr("index")(py::none());
                      setitem(predicted_labels, empty_index,
                              unplaced_labels(self, predicted_labels).attr("pop")());
                      break;
                  }
              }

              for (size_t i = 0; i < py::len(predicted_labels); ++i) {
                  if (predicted_labels[i].is_none())
                      predicted_labels[i] = format("Missing Label {}", G("uuid").attr("uuid4")());
              }
              return predicted_labels;
          });
}

}  // namespace kestrum
