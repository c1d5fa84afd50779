// The SQL Server console answered in-process: the route table it adds and the status page with hostile values.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "settings/ClusterInstanceInfo.h"
#include "web/server/reply.h"
#include "web/server/request.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;
using http::server::reply;
using http::server::request;

namespace {

class MSSQLWebSiteTest : public ::testing::Test, public ConsoleFixture {
protected:
    reply send(std::uint32_t method, const std::string& uri,
               std::vector<std::pair<std::string, std::string>> form = {})
    {
        request req;
        req.method = method;
        req.uri = uri;
        req.path = uri.substr(0, uri.find('?'));
        req.client_address = "127.0.0.1";
        req.headers.push_back({"Host", "console:6163"});
        if (!cookie.empty()) req.cookies[mssql->getCookieName()] = cookie;
        if (!form.empty()) {
            req.content_type = "application/x-www-form-urlencoded";
            req.params = std::move(form);
        }
        reply rep;
        mssql->handle_request(req, rep);
        for (const auto& c : rep.cookies)
            if (c.name == mssql->getCookieName()) cookie = c.value;
        return rep;
    }

    void loggedIn()
    {
        setPassword();
        mssql = std::make_shared<WindowsMSSQLAgentWebSite>(core, *config);
        const std::string page = send(http::server::method_get, "/auth/login").content;
        const std::string marker = "name=\"nonce\" value=\"";
        const std::string nonce = page.substr(page.find(marker) + marker.size(), 36);
        const reply r = send(http::server::method_post, "/auth/validate",
                             {{"username", "vexil"}, {"password", password}, {"nonce", nonce}});
        ASSERT_EQ(r.status, 302);
    }

    std::shared_ptr<WindowsMSSQLAgentWebSite> mssql;
    std::string cookie;
};

TEST_F(MSSQLWebSiteTest, RootAndStatusShowTheStatusPageForEveryMethod)
{
    loggedIn();
    config->setDatabaseInstances({{"MSSQLSERVER", "16.00.1000"}, {"DEV<b>", "15.00.2000"}});
    for (const char* path : {"/", "/status"}) {
        for (std::uint32_t method : {http::server::method_get, http::server::method_post}) {
            SCOPED_TRACE(path);
            const reply r = send(method, path);
            EXPECT_EQ(r.status, 200);
            const std::string& page = r.content;
            EXPECT_NE(page.find("<i class=\"fa fa-fw fa-chevron-right\"></i> Agent Status"), std::string::npos);
            EXPECT_NE(page.find("VexilMSSQL is running in standalone mode."), std::string::npos);
            // Instance names are escaped and listed in ascending order.
            EXPECT_NE(page.find("Audit Policies are active on following MSSQL instances<br>DEV&lt;b&gt;, version "
                                "15.00.2000<br>MSSQLSERVER, version 16.00.1000<br>"),
                      std::string::npos);
            EXPECT_EQ(page.find("DEV<b>"), std::string::npos);
            EXPECT_NE(page.find("<td>Off</td>"), std::string::npos);
            EXPECT_NE(page.find("<td>MSSQL</td>"), std::string::npos);
            // The menu of the SQL Server pages.
            EXPECT_NE(page.find("\"/general\">General Configuration"), std::string::npos);
            EXPECT_NE(page.find("\"/FindIDLookup\">Trace Event Lookup"), std::string::npos);
        }
    }
    config->setDatabaseInstances({});
    EXPECT_NE(send(http::server::method_get, "/").content.find("No audit policies are active"), std::string::npos);
}

TEST_F(MSSQLWebSiteTest, StatusPageNeedsALogin)
{
    setPassword();
    mssql = std::make_shared<WindowsMSSQLAgentWebSite>(core, *config);
    const reply r = send(http::server::method_get, "/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.content.find("Agent Status"), std::string::npos);
}

TEST(MSSQLWebSiteTexts, ClusterFactsAreEscapedAndTimesAreUtc)
{
    ClusterInstanceInfo info;
    info._windowsClusterName = "WC<script>";
    info._windowsClusterAddress = "10.0.0.1";
    info._clusterInstanceName = "INST'1";
    info._clusterDiskName = "Disk \"Q\"";
    info._clusterVirtualHostName = "virt&host";
    info._clusterVirtualAddress = "10.0.0.2";
    info._localHostName = "node1";
    info._localAddress = "10.0.0.3";
    EXPECT_EQ(WindowsMSSQLAgentWebSite::clusterText(info),
              "Windows Cluster : WC&lt;script&gt; 10.0.0.1 <br>SQL Cluster Instance : INST&#39;1<br>"
              "SQL Cluster Install Disk : Disk &quot;Q&quot;<br>SQL Cluster Virtual Host : virt&amp;host 10.0.0.2<br>"
              "SQL Cluster Physical Node : node1 10.0.0.3<br>");
    EXPECT_EQ(WindowsMSSQLAgentWebSite::formatUtcTime(1718200800), "2024-06-12 14:00:00 UTC");
    const std::string date = WindowsMSSQLAgentWebSite::buildDate();
    EXPECT_EQ(date.size(), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_NE(date.substr(5, 2), "00");
}

}  // namespace
