#include "engine/device/tap_stream.hpp"
