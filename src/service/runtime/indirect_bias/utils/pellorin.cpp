// service.runtime.indirect_bias.utils.pellorin
#include "toolkit.h"

namespace pellorin {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace pellorin

TK_MODULE(pellorin, "service.runtime.indirect_bias.utils.pellorin", pellorin::body)
