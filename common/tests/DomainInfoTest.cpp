// Domain facts from the host's domain.json.

#include "common/platform/DomainInfo.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace Vexil;

namespace {

class DomainInfoTest : public ::testing::Test {
protected:
    void write(const std::string& text, mode_t mode = 0600)
    {
        std::filesystem::create_directories(root.hostDir());
        test::writeFile(path(), text);
        ::chmod(path().c_str(), mode);
    }
    std::string path() const { return root.hostDir() + "/domain.json"; }

    test::SystemRoot root{"TESTHOST"};
    test::LogCapture log;
};

const char* const description = R"({"domain": "CORP", "domains": [
    {"flat": "CORP", "dns": "corp.example", "base": "dc=corp,dc=example", "bindDn": "cn=r", "bindPassword": "s3cret",
     "controllers": [{"name": "dc1.corp.example", "uri": "ldaps://192.0.2.10"}, {"name": "dc2.corp.example"}]},
    {"flat": "TRUSTED", "dns": "trusted.example", "startTLS": true, "controllers": [{"name": "dc.trusted.example"}]},
    {"flat": "EMPTY", "dns": "empty.example"}]})";

}  // namespace

TEST_F(DomainInfoTest, FindsControllersByFlatOrDnsName)
{
    write(description);
    DomainInfo domains;
    std::string flat;
    std::uint32_t error = 1;
    ASSERT_TRUE(domains.primaryDomainFlatName(flat, error));
    EXPECT_EQ(flat, "CORP");
    EXPECT_EQ(error, 0u);

    struct Case {
        std::string domain;
        std::uint32_t flags;
        std::uint32_t error;
        std::string controller, name, uri;
    };
    const Case cases[] = {
        {"corp", DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, 0, "\\\\dc1.corp.example", "corp.example", "ldaps://192.0.2.10"},
        {"CORP.example", DS_IS_DNS_NAME | DS_RETURN_FLAT_NAME, 0, "\\\\dc1.corp.example", "CORP", "ldaps://192.0.2.10"},
        {"", DS_RETURN_FLAT_NAME, 0, "\\\\dc1.corp.example", "CORP", "ldaps://192.0.2.10"},
        {"TRUSTED", DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, 0, "\\\\dc.trusted.example", "trusted.example",
         "ldap://dc.trusted.example"},
        {"corp.example.longer", DS_IS_FLAT_NAME, DS_ERROR_INVALID_DOMAINNAME, "", "", ""},  // too long for a flat name
        {"corp", DS_IS_DNS_NAME, DS_ERROR_NO_SUCH_DOMAIN, "", "", ""},
        {"EMPTY", DS_IS_FLAT_NAME, DS_ERROR_NO_SUCH_DOMAIN, "", "", ""},
        {"OTHER", DS_IS_FLAT_NAME, DS_ERROR_NO_SUCH_DOMAIN, "", "", ""},
        {"a*b", DS_IS_FLAT_NAME, DS_ERROR_INVALID_DOMAINNAME, "", "", ""},
        {"CORP", DS_IS_FLAT_NAME | DS_IS_DNS_NAME, DS_ERROR_INVALID_FLAGS, "", "", ""},
        {"CORP", DS_RETURN_FLAT_NAME | DS_RETURN_DNS_NAME, DS_ERROR_INVALID_FLAGS, "", "", ""},
    };
    for (const Case& k : cases) {
        DomainControllerInfo info;
        EXPECT_EQ(domains.getDcName(k.domain, k.flags, info), k.error) << k.domain;
        EXPECT_EQ(info.controllerName, k.controller) << k.domain;
        EXPECT_EQ(info.domainName, k.name) << k.domain;
        EXPECT_EQ(info.endpoint.uri, k.uri) << k.domain;
    }
    DomainControllerInfo trusted;
    domains.getDcName("trusted.example", DS_IS_DNS_NAME, trusted);
    EXPECT_TRUE(trusted.endpoint.startTls);
    EXPECT_TRUE(trusted.endpoint.bindDn.empty());

    EXPECT_EQ(domains.endpointOf("\\\\DC2.corp.example").uri, "ldap://dc2.corp.example");
    EXPECT_EQ(domains.endpointOf("dc2.corp.example").bindPassword, "s3cret");
    EXPECT_EQ(domains.endpointOf("dc1.corp.example").baseDn, "dc=corp,dc=example");
    EXPECT_EQ(domains.endpointOf("unknown.example").uri, "ldap://unknown.example");
    EXPECT_TRUE(domains.endpointOf("unknown.example").bindDn.empty());
    EXPECT_EQ(DomainInfo::errorName(DS_ERROR_NO_SUCH_DOMAIN), "ERROR_NO_SUCH_DOMAIN");
    EXPECT_EQ(DomainInfo::errorName(5), "");
}

TEST_F(DomainInfoTest, NoOrBrokenDescriptionMeansNoDomain)
{
    DomainInfo domains;
    std::string flat;
    std::uint32_t error = 0;
    DomainControllerInfo info;
    EXPECT_FALSE(domains.primaryDomainFlatName(flat, error));
    EXPECT_EQ(error, DS_ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(domains.getDcName("CORP", DS_IS_FLAT_NAME, info), DS_ERROR_NO_SUCH_DOMAIN);

    write("{\"domain\": ");
    EXPECT_FALSE(domains.primaryDomainFlatName(flat, error));
    EXPECT_EQ(domains.getDcName("CORP", DS_IS_FLAT_NAME, info), DS_ERROR_NO_SUCH_DOMAIN);
    EXPECT_TRUE(log.contains("Domain description not readable"));
}

TEST_F(DomainInfoTest, PasswordOfADescriptionOthersCanReadIsNotUsed)
{
    write(description, 0644);
    DomainControllerInfo info;
    ASSERT_EQ(DomainInfo().getDcName("CORP", DS_IS_FLAT_NAME, info), 0u);
    EXPECT_EQ(info.endpoint.bindDn, "cn=r");
    EXPECT_TRUE(info.endpoint.bindPassword.empty());
    EXPECT_TRUE(log.contains("can be read by others: its bind password is not used"));
    EXPECT_EQ(log.all().find("s3cret"), std::string::npos);
}
