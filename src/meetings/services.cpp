#include "meetings/services.hpp"
