#include "discovery_fixture.h"
