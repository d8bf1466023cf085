/*
 * All four switches are off when the program starts.
 */
#include "transferstartswitches.h"

bool startTransferImmediately = false;
bool disableReads = false;
bool disableWrites = false;
bool disableCheckpoints = false;
