#pragma once
// For test binaries whose vault entries other binaries use too: ctest runs the binaries side by
// side under one keyring session, so such a binary starts itself again inside a private session
// and keyring of its own (tests/support/with-session) rather than race the others for them.
namespace qd::test {

// Re-executes this binary under with-session unless the marker variable says it already runs
// there. Returns only when it could not (no script, no D-Bus or keyring tools): the vault cases
// then skip themselves.
void restart_in_own_session(int argc, char** argv, const char* marker);

}  // namespace qd::test
