# Read by CTest (see CMakeLists.txt here). A name that a build does not
# register (the packaging tests in a sanitizer build) is passed over.
set(korvu_slow_tests
  SoakTest.ThousandCyclesAgainstEveryFault
  Api3SoakTest.ThousandCyclesAgainstEveryFault
  Ipv6SoakTest.CyclesAgainstEveryIpv6EchoAnswer
  packaging.syscalls
  EchoServicesTest.TheIpv6ListIsAskedOverIpv6Alone
  HttpProxyTest.EnvironmentChoosesTheProxy
  HttpProxyTest.ProxyPasswordsNeverReachAnErrorText
  EndToEndTest.AMissingRecordIsMadeOnceAcrossARestart
  EndToEndTest.AnIncidentGivesOneFailureAndOneRecoveryAndAFailingChannelLeaksNothing)
set_tests_properties(${korvu_slow_tests} packaging.deb PROPERTIES LABELS slow)

# A cost, so that a parallel run starts these first: CTest orders tests by the
# cost data of earlier runs in the same tree, and a fresh tree (CI's) has
# none, so a long test registered late would start late and keep the run
# waiting for it at the end. Not packaging.deb: it runs alone, and first it
# would keep every other test waiting for the Debian roots that are still
# being made on a machine without them.
set_tests_properties(${korvu_slow_tests} PROPERTIES COST 100)
