// velquor_utils.explainability.explainers.lumivane
#include "toolkit.h"

namespace lumivane {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace lumivane

TK_MODULE(lumivane, "velquor_utils.explainability.explainers.lumivane", lumivane::body)
