#include "kestrum.h"

namespace kestrum {

void define_predict(ClassDef &) {}

}  // namespace kestrum
