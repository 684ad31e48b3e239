// velquor_utils.explainability.explainers.explainer: the explanation front end.
#include "toolkit.h"

namespace explainer {

using namespace tk;

namespace {

const char *const explain_doc =
    "Explain the given data row.\n"
    "\n"
    "Arguments:\n"
    "    data_row {dict} -- A dict with all the feature name, values and the prediction, probability "
    "values.\n"
    "    predict_proba {function} -- The predict probability function which returns prediction and "
    "probability values in the response given a list of data rows.\n";

// The supported explainers, built for this front end's configuration, that declare themselves
// valid for it.
py::object get_explainers(py::object self) {
    py::list supported;
    supported.append(G("LimeTabularExplainer")(self.attr("explain_config")));
    py::list valid;
    for (py::handle candidate : supported) {
        if (truth(candidate.attr("is_valid")())) valid.append(candidate);
    }
    return std::move(valid);
}

void body() {
    from_import("velquor_utils.explainability.entity.explain_config", {"ExplainConfig"});
    from_import("velquor_utils.explainability.explainers.lime.lime_tabular_explainer",
                {"LimeTabularExplainer"});

    ClassDef c("Explainer");
    c.def("__init__", {"self", "explain_config"}, nullptr,
          [](py::object self, py::object explain_config) {
              self.attr("explain_config") = explain_config;
              // Decided once: later changes to the configuration do not re-run is_valid().
              self.attr("explainers") = self.attr("_Explainer__get_explainers")();
          });
    c.annotate("__init__", py::dict("explain_config"_a = G("ExplainConfig")));
    // Private to the class: kept under the mangled name, named as its def statement would be.
    c.attr("_Explainer__get_explainers",
           make_function("__get_explainers", "Explainer.__get_explainers", {"self"}, nullptr,
                         [](PyObject *const *args) -> py::object {
                             return get_explainers(py::reinterpret_borrow<py::object>(args[0]));
                         }));
    c.def("explain", {"self", "data_row", "predict_proba"}, explain_doc,
          [](py::object self, py::object data_row, py::object predict_proba) -> py::object {
              py::list explanations;
              py::object explainers = self.attr("explainers");
              for (py::handle each : explainers)
                  explanations.append(each.attr("explain")(data_row, predict_proba));
              return std::move(explanations);
          });
    c.create();
}

}  // namespace
}  // namespace explainer

TK_MODULE(explainer, "velquor_utils.explainability.explainers.explainer", explainer::body)
