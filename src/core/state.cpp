/*
 * Defines the library state and the unit table, both zero-initialised at start-up.
 */
#include "core/state.h"

namespace qvx {

LibraryState gState{};
DeviceRecord gTable[kTableSize]{};

}  // namespace qvx
