#pragma once
#include "low/low.h"
#include "../low/ok.h"
