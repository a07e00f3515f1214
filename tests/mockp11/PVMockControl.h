#pragma once

// Control functions of the PKCS#11 test module, for tests that load it into their own process.

#define PVMOCK_EXPORT __attribute__((visibility("default")))

extern "C" {

// Replaces the whole behaviour with the JSON configuration and forgets all state and every
// recorded call. A configuration that does not parse makes C_Initialize fail; PVMock_ConfigError
// says why.
PVMOCK_EXPORT void PVMock_Configure(const char* json);

// Empty when the last configuration was accepted; valid until the next PVMock_Configure.
PVMOCK_EXPORT const char* PVMock_ConfigError();

// The recorded calls as a JSON array text, valid until the next PVMock_Calls or PVMock_Configure.
PVMOCK_EXPORT const char* PVMock_Calls();

// Pulls (present = 0) or reinserts the token of a configured slot.
PVMOCK_EXPORT void PVMock_SetTokenPresent(unsigned long slotId, int present);

// Takes away (present = 0) or brings back the files of a slot's token, as SoftHSM keeps its
// tokens in files: the token stays listed and its sessions open, but C_Initialize fails with
// CKR_GENERAL_ERROR while the files are away, and a look at the token's objects meanwhile (a
// search, a handle, C_Login) loses them until the next C_Initialize, also once the files are
// back: searches find nothing, handles are invalid, C_Login fails with CKR_GENERAL_ERROR.
PVMOCK_EXPORT void PVMock_SetTokenFilesPresent(unsigned long slotId, int present);
}
