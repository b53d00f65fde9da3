#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer in which any report fails;
# then the network and mailing tests once more under ThreadSanitizer, and each
# fuzz target for a fixed number of inputs from a fixed seed.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARVO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs" --timeout 600

# The sessions of a run work on threads of their own over one queue, one
# ledger and one relay, and the returns check at start on one of its own:
# the network and mailing tests once more under
# ThreadSanitizer, in which any report fails. Left out are the tests that look
# a host name up ("localhost" among them, the secure sessions' certificate
# name): glibc's asynchronous resolver crashes inside its own threads under
# ThreadSanitizer before any of our code runs.
tsan_tests='^(SocketTest|NetIsNumericHost|NetConnectFailure|Reply[A-Za-z]*|Smtp[A-Za-z]*|TlsTest|Ftp[A-Za-z]*|MailingRunTest|ContactQueue|HostileServerTest|CutRunTest|Greeting[A-Za-z]*|CommandLineTest|PaceRunTest|PaceBucket|BackgroundCheck|HoursRunTest)\.'
tsan_lookups='^(SocketTest\.(NamesGoThroughThePolledLookup|LookupSkippedOrAbandonedOnCancel|RefusedConnectionEndsAfterSocketReady)|SmtpTest\.NoConnection|SmtpSecureTest\.(LoginAndSendOverStartTlsAndTlsFromTheStart|RefusedLoginsAndCertificatesEndTheSession|EhloRefusedFallsBackToHeloWhenNothingNeedsIt)|TlsTest\.CertificateIsCheckedForAuthorityNameAndTime|MailingRunTest\.(UnresolvableServerIsNamedAndTheReportHasZeros|SecureSendingFromTheSettingsAlone|SecureSessionFailuresSayWhatFailed|TheReportKeepsEveryRunEachAfterTheEarlierOnes)|CommandLineTest\.PasswordFromAFileIsUsedAndNeverShown)$'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARVO_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target zarvo-press-release zarvo_help zarvo_directory Socket_test Reply_test \
  SmtpClient_test SmtpSecure_test SmtpTransactions_test Tls_test FtpClient_test MailingRun_test HostileServer_test \
  Greeting_test CommandLine_test PaceRun_test Pace_test BackgroundCheck_test HoursRun_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs" --timeout 600 \
    -R "$tsan_tests" -E "$tsan_lookups"

bash fuzz.sh --fixed 20000
