#include "kestrum.h"

namespace kestrum {

using namespace tk;

void define_custom_random_search() {
    ClassDef c("CustomRandomSearch", py::make_tuple(G("RandomizedSearchCV")));
    c.create();
}

}  // namespace kestrum
