// Every test of kovra_tests finds the process as the first one did, whatever ran before
// it in the same process: a GoogleTest listener takes the process's starting state before
// the first test and puts it back after each one (the suite runs one process per case,
// one per test suite, or all cases in one process in any order).
#pragma once

namespace kovra::test {

// Appends the listener to GoogleTest's; call once, after InitGoogleTest and after the
// test installation is made.
void test_isolation_install();

}  // namespace kovra::test
