// The web view SDK's header names this file in mixed case; MinGW-w64 ships it in lower case.
#pragma once
#include <eventtoken.h>
