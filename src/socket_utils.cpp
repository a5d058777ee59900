#include "socket_utils.hpp"
