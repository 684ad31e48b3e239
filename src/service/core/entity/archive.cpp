#include "kestrum.h"

namespace kestrum {

void define_create_model_tar(ClassDef &) {}

}  // namespace kestrum
