// service.runtime.indirect_bias.utils.jorvath
#include "toolkit.h"

namespace jorvath {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace jorvath

TK_MODULE(jorvath, "service.runtime.indirect_bias.utils.jorvath", jorvath::body)
