#include "engine/sig.hpp"

signal_info siginfo_static;
