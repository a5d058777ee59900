#include "walker.hpp"
