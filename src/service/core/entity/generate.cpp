#include "kestrum.h"

namespace kestrum {

void define_generate(ClassDef &) {}

}  // namespace kestrum
