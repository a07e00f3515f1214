/*
 * Values ascend, so that `>= TOKEN_SESSION_OPEN` tests for an open session.
 */
#pragma once

enum TokenStates : int {
    TOKEN_NOT_FOUND = 1,
    TOKEN_PLUGGED = 2,
    TOKEN_SESSION_OPEN = 3,
    TOKEN_LOGEDIN = 4,
};
