# Read by CTest (see CMakeLists.txt here). A name that no build registers
# (the packaging tests in a sanitizer build) is passed over.
set_tests_properties(
  SoakTest.ThousandCyclesAgainstEveryFault
  Api3SoakTest.ThousandCyclesAgainstEveryFault
  Ipv6SoakTest.CyclesAgainstEveryIpv6EchoAnswer
  packaging.deb
  packaging.syscalls
  EchoServicesTest.TheIpv6ListIsAskedOverIpv6Alone
  HttpProxyTest.EnvironmentChoosesTheProxy
  PROPERTIES LABELS slow)
