// service.runtime.indirect_bias.utils.harvinel: the thresholds of the co-related attribute search.
//
// Readers look these up on the module object at every use, so a value assigned at run time counts
// from the next search on.
#include "toolkit.h"

namespace harvinel {

using namespace tk;

namespace {

void body() {
    // Least accuracy of the model that predicts a categorical protected attribute.
    set_global("MODEL_ACCURACY_THRESHOLD", py::float_(0.75));
    // Rounded share with which one column counts as co-related on its own.
    set_global("CO_RELATED_ATTR_COEFF_THRESHOLD", py::float_(0.25));
    // Summed rounded shares that the leading columns must reach when none passes on its own.
    set_global("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", py::float_(0.75));
}

}  // namespace
}  // namespace harvinel

TK_MODULE(harvinel, "service.runtime.indirect_bias.utils.harvinel", harvinel::body)
