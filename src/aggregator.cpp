#include "aggregator.hpp"
