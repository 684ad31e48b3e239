// service.core.constraints.brenmoor
#include "toolkit.h"

namespace brenmoor {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace brenmoor

TK_MODULE(brenmoor, "service.core.constraints.brenmoor", brenmoor::body)
