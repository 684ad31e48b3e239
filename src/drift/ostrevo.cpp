// velquor_utils.drift.ostrevo
#include "toolkit.h"

namespace ostrevo {

using namespace tk;

namespace {

void body() {}

}  // namespace
}  // namespace ostrevo

TK_MODULE(ostrevo, "velquor_utils.drift.ostrevo", ostrevo::body)
