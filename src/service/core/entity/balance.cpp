#include "kestrum.h"

namespace kestrum {

void define_balance_data(ClassDef &) {}

}  // namespace kestrum
