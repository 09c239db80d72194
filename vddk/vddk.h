// The disk library binding: everything the engine and the driver use.
#pragma once

#include "vddk/conn.h"
#include "vddk/disk.h"
#include "vddk/errors.h"
#include "vddk/lifecycle.h"
