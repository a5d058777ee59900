#include "counters.hpp"
