// The singletons are registered with the module's other types (tessarin/registration.cpp); this
// unit makes the build generate their meta-objects.
#include "tessarin/gui/enum_singletons.hpp"
