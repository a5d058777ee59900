#include "output.hpp"
