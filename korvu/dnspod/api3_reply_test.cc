#include "korvu/dnspod/api3_reply.h"

#include <utility>

#include <gtest/gtest.h>

namespace korvu {
namespace {

// Every code of the provider's published list that korvu tells apart, and
// some that it does not.
TEST(ClassifyApi3ErrorTest, PublishedCodes) {
  using K = Api3ErrorKind;
  const std::pair<const char*, K> cases[] = {
      {"", K::kNoCode},
      {"AuthFailure.SignatureExpire", K::kClockOff},
      {"AuthFailure", K::kLoginRefused},
      {"AuthFailure.InvalidAuthorization", K::kLoginRefused},
      {"AuthFailure.InvalidSecretId", K::kLoginRefused},
      {"AuthFailure.MFAFailure", K::kLoginRefused},
      {"AuthFailure.SecretIdNotFound", K::kLoginRefused},
      {"AuthFailure.SignatureFailure", K::kLoginRefused},
      {"AuthFailure.TokenFailure", K::kLoginRefused},
      {"FailedOperation.LoginFailed", K::kLoginRefused},
      {"FailedOperation.LoginAreaNotAllowed", K::kLoginRefused},
      {"InvalidParameter.AccountIsBanned", K::kLoginRefused},
      {"FailedOperation.AccountIsBanned", K::kLoginRefused},
      {"IpInBlacklist", K::kLoginRefused},
      {"IpNotInWhitelist", K::kLoginRefused},
      {"LimitExceeded.FailedLoginLimitExceeded", K::kLoginsBanned},
      {"RequestLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.GlobalRegionUinLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.IPLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.UinLimitExceeded", K::kOverRate},
      {"RequestLimitExceeded.RequestLimitExceeded", K::kOverRate},
      {"AuthFailure.UnauthorizedOperation", K::kDomainDenied},
      {"UnauthorizedOperation", K::kDomainDenied},
      {"UnauthorizedOperation.Unauthorized", K::kDomainDenied},
      {"OperationDenied.AccessDenied", K::kDomainDenied},
      {"OperationDenied.DomainOwnerAllowedOnly", K::kDomainDenied},
      {"OperationDenied.NoPermissionToOperateDomain", K::kDomainDenied},
      {"ResourceNotFound.NoDataOfRecord", K::kRecordNotFound},
      {"LimitExceeded", K::kOther},
      {"LimitExceeded.RecordTtlLimit", K::kOther},
      {"LimitExceeded.SubdomainLevelLimit", K::kOther},
      {"LimitExceeded.AAAACountLimit", K::kOther},
      {"ResourceNotFound.NoDataOfDomain", K::kOther},
      {"InvalidParameter.RecordValueInvalid", K::kOther},
      {"InternalError", K::kOther},
      {"FailedOperation", K::kOther},
      {"FailedOperation.DomainIsLocked", K::kOther},
      // Compared byte for byte: another case, a blank or a part is another
      // code.
      {"authfailure.signaturefailure", K::kOther},
      {" AuthFailure.SignatureFailure", K::kOther},
      {"IpInBlacklistX", K::kOther},
      {"AccountIsBanned", K::kOther},
      {"AuthFailureX", K::kOther},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(ClassifyApi3Error(code), kind) << "\"" << code << "\"";
  }
}

}  // namespace
}  // namespace korvu
