// service.core.constraints.calvaris
#include "toolkit.h"

namespace calvaris {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace calvaris

TK_MODULE(calvaris, "service.core.constraints.calvaris", calvaris::body)
