// The bucket back end's pieces on their own: the presigner, the sealed
// cursors, the store's XML, the credentials file and the shared-secret tokens.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/TempHome.h"
#include "tools/devservice/Credentials.h"
#include "tools/devservice/CursorSeal.h"
#include "tools/devservice/Options.h"
#include "tools/devservice/S3Listing.h"
#include "tools/devservice/SigV4.h"
#include "tools/devservice/StateStore.h"
#include "tools/devservice/Tokens.h"

namespace lumora::testing {
namespace {

using namespace lumora::devservice;

TEST(SigV4Test, PresignsAsAwsDocumentsItsOwnExample) {
  // The example of AWS's "authenticating requests with query parameters".
  PresignRequest request{"https",     "examplebucket.s3.amazonaws.com",      "/test.txt",
                         "us-east-1", 1369353600 /* 2013-05-24T00:00:00Z */, 86400};
  AwsCredentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             ""};
  EXPECT_EQ(presignGet(request, credentials),
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  // A session token travels signed in the query.
  credentials.sessionToken = "tok/en+=";
  std::string withToken = presignGet(request, credentials);
  EXPECT_NE(withToken.find("&X-Amz-Security-Token=tok%2Fen%2B%3D&X-Amz-SignedHeaders=host"),
            std::string::npos);
  EXPECT_EQ(withToken.find("aeeed9bbccd4d02ee5c0109b86d86835f995330da4"), std::string::npos);
}

TEST(SigV4Test, EncodesKeysTheWayTheStoreCanonicalisesThem) {
  EXPECT_EQ(awsUriEncode("a b+c/é~_.-", true), "a%20b%2Bc/%C3%A9~_.-");
  EXPECT_EQ(awsUriEncode("a/b", false), "a%2Fb");
}

TEST(CursorSealTest, OpensOnlyItsOwnCursorsForTheirOwnListing) {
  CursorSeal seal(std::string(40, 's'));
  std::string cursor = seal.seal("store-token/with+stuff", "mirror/docs/");
  ASSERT_FALSE(cursor.empty());
  EXPECT_EQ(cursor.find("store-token"), std::string::npos);
  EXPECT_EQ(seal.open(cursor, "mirror/docs/"), "store-token/with+stuff");
  EXPECT_FALSE(seal.open(cursor, "mirror/other/").has_value());
  EXPECT_FALSE(CursorSeal(std::string(40, 't')).open(cursor, "mirror/docs/").has_value());
  std::string altered = cursor;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(seal.open(altered, "mirror/docs/").has_value());
  EXPECT_FALSE(seal.open("", "mirror/docs/").has_value());
  EXPECT_FALSE(seal.open("not base64!", "mirror/docs/").has_value());
  // Two seals of one token differ (a fresh nonce each time).
  EXPECT_NE(seal.seal("t", "p"), seal.seal("t", "p"));
}

TEST(S3ListingTest, ReadsObjectsPrefixesAndTheTokenOfATruncatedPage) {
  auto listed = parseListObjectsV2(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>
<IsTruncated>true</IsTruncated><NextContinuationToken>1ab/c=</NextContinuationToken>
<Contents><Key>p/a &amp; b.txt</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified>
<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>12</Size></Contents>
<CommonPrefixes><Prefix>p/docs/</Prefix></CommonPrefixes></ListBucketResult>)");
  ASSERT_TRUE(listed) << listed.error().description;
  ASSERT_EQ(listed->contents.size(), 1u);
  EXPECT_EQ(listed->contents[0].key, "p/a & b.txt");
  EXPECT_EQ(listed->contents[0].etag, "9b2cf535f27731c974343645a3985328");
  EXPECT_EQ(listed->contents[0].size, 12);
  EXPECT_EQ(listed->commonPrefixes, std::vector<std::string>{"p/docs/"});
  EXPECT_EQ(listed->nextContinuationToken, "1ab/c=");
  EXPECT_EQ(wholeSecondsUtc(listed->contents[0].lastModified), "2024-05-01T10:00:00Z");
}

TEST(S3ListingTest, RefusesWhatIsNotAWholeListing) {
  // A truncated page without a token would end the listing early.
  EXPECT_FALSE(
      parseListObjectsV2("<ListBucketResult><IsTruncated>true</IsTruncated>"
                         "</ListBucketResult>"));
  EXPECT_FALSE(
      parseListObjectsV2("<ListBucketResult><Contents><Key>a</Key><Size>x</Size>"
                         "</Contents></ListBucketResult>"));
  EXPECT_FALSE(parseListObjectsV2("<ListBucketResult><Contents><Key>a</Key>"));
  EXPECT_FALSE(parseListObjectsV2("<Error><Code>AccessDenied</Code></Error>"));
  EXPECT_EQ(s3ErrorCode("<Error><Code>AccessDenied</Code></Error>"), "AccessDenied");
  EXPECT_EQ(wholeSecondsUtc("2024-05-01T10:00:00+02:00"), "");
  EXPECT_EQ(wholeSecondsUtc("2024-05-01 10:00:00Z"), "");
  EXPECT_EQ(httpDateUtc("Wed, 01 May 2024 10:00:00 GMT"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(httpDateUtc("2024-05-01T10:00:00Z"), "");
}

TEST(CredentialsTest, ReadsTheProfileOfAnIniFile) {
  const char* text = R"(# a comment
[default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = s3cr3t/default
[profile other]
aws_access_key_id=AKIDOTHER
aws_secret_access_key=s3cr3t-other
aws_session_token = session
)";
  auto other = parseCredentialsFile(text, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->accessKeyId, "AKIDOTHER");
  EXPECT_EQ(other->secretAccessKey, "s3cr3t-other");
  EXPECT_EQ(other->sessionToken, "session");
  auto standard = parseCredentialsFile(text, "default");
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->secretAccessKey, "s3cr3t/default");
  EXPECT_TRUE(standard->sessionToken.empty());
  auto missing = parseCredentialsFile(text, "nobody");
  ASSERT_FALSE(missing);
  auto partial = parseCredentialsFile("[default]\naws_secret_access_key = s3cr3t\n", "default");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().description.find("s3cr3t"), std::string::npos);
}

TEST(SharedSecretTokenTest, TokensVerifyWhereverTheSecretAndTheStoreAreTheSame) {
  TempDir a, secretDir;
  const std::string secret(48, 'k');
  auto state = StateStore::open(a.path(), secret);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->urlSecret(), secret);
  TokenAuthority first(secret, "store", a.path() / "r1");
  TokenAuthority second(secret, "store", a.path() / "r2");
  TokenAuthority stranger(std::string(48, 'x'), "store", a.path() / "r3");
  TokenAuthority otherStore(secret, "another store", a.path() / "r4");
  auto token = first.mint("ada", 1000, 60);
  ASSERT_TRUE(token);
  EXPECT_EQ(second.verify(*token, 1059).value_or(TokenClaims{}).user, "ada");
  EXPECT_FALSE(second.verify(*token, 1060));  // expired
  EXPECT_FALSE(stranger.verify(*token, 1000));
  EXPECT_FALSE(otherStore.verify(*token, 1000));
  std::string forged = *token;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_FALSE(second.verify(forged, 1000));

  std::ofstream(secretDir.path() / "short") << "too short\n";
  EXPECT_FALSE(readSharedSecret(secretDir.path() / "short"));
  std::ofstream(secretDir.path() / "good") << secret << "\n";
  EXPECT_EQ(readSharedSecret(secretDir.path() / "good").value_or(""), secret);
}

TEST(BucketOptionsTest, ABucketIsChosenWholeAndInsteadOfAFolder) {
  auto bucket = parseOptions({"--s3-endpoint", "https://s3.example:9000", "--bucket", "b",
                              "--key-prefix", "users/me/", "--s3-timeout", "3"});
  ASSERT_TRUE(bucket) << bucket.error().description;
  ASSERT_TRUE(bucket->bucket.has_value());
  EXPECT_EQ(bucket->bucket->region, "us-east-1");
  EXPECT_EQ(bucket->bucket->keyPrefix, "users/me/");
  EXPECT_EQ(bucket->bucket->timeoutSeconds, 3);
  EXPECT_FALSE(parseOptions({"--s3-endpoint", "http://h", "--bucket", "b", "--root", "/tmp"}));
  EXPECT_FALSE(parseOptions({"--s3-endpoint", "http://h"}));
  EXPECT_FALSE(parseOptions({"--s3-endpoint", "http://h", "--bucket", "b", "--key-prefix", "p"}));
  EXPECT_FALSE(parseOptions({"--s3-endpoint", "http://h", "--bucket", "b", "--s3-timeout", "0"}));
  EXPECT_FALSE(
      parseOptions({"--s3-endpoint", "http://h", "--bucket", "b", "--url-lifetime", "604801"}));
  // Credentials have no option of their own: they would show in the process list.
  EXPECT_FALSE(parseOptions({"--s3-endpoint", "http://h", "--bucket", "b", "--secret-key", "x"}));
  auto local = parseOptions({"--root", "/tmp"});
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->bucket.has_value());
  EXPECT_FALSE(parseOptions({}));
}

}  // namespace
}  // namespace lumora::testing
