// velquor_utils.explainability.explainers.lumivane: the interface every explainer offers.
#include "toolkit.h"

namespace lumivane {

using namespace tk;

namespace {

void body() {
    from_import("abc", {"abstractmethod"});
    from_import("velquor_utils.explainability.entity.explain_config", {"ExplainConfig"});

    // No base class, but made by ABCMeta: the abstract operations must refuse instantiation of
    // this class and of any subclass that leaves one of them out.
    ClassDef c("BaseExplainer", py::tuple(), nullptr, py::module_::import("abc").attr("ABCMeta"));
    c.def("__init__", {"self", "explain_config"}, nullptr,
          [](py::object self, py::object explain_config) { self.attr("config") = explain_config; });
    // Declared only: the configuration is kept as given, whatever its type.
    c.annotate("__init__", py::dict("explain_config"_a = G("ExplainConfig")));
    c.def_abstract("is_valid", {"self"}, nullptr, [](py::object) {});
    c.def_abstract("explain", {"self", "data_row", "predict_proba"}, nullptr,
                   [](py::object, py::object, py::object) {});
    c.create();
}

}  // namespace
}  // namespace lumivane

TK_MODULE(lumivane, "velquor_utils.explainability.explainers.lumivane", lumivane::body)
