#pragma once
#include "pure/base.h"
#include <vector>
