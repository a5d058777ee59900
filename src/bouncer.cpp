#include "bouncer.hpp"
