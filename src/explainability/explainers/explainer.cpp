// velquor_utils.explainability.explainers.explainer
#include "toolkit.h"

namespace explainer {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace explainer

TK_MODULE(explainer, "velquor_utils.explainability.explainers.explainer", explainer::body)
