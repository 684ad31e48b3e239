// service.runtime.indirect_bias.utils.tandrace
#include "toolkit.h"

namespace tandrace {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace tandrace

TK_MODULE(tandrace, "service.runtime.indirect_bias.utils.tandrace", tandrace::body)
