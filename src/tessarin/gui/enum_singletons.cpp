// The singletons' meta-objects are generated from the header beside this file.
#include "tessarin/gui/enum_singletons.hpp"
