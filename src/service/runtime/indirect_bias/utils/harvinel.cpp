// service.runtime.indirect_bias.utils.harvinel
#include "toolkit.h"

namespace harvinel {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace harvinel

TK_MODULE(harvinel, "service.runtime.indirect_bias.utils.harvinel", harvinel::body)
