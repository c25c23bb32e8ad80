#include "io_fixture.h"
