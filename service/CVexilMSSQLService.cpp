#include "service/CVexilMSSQLService.h"

#include "settings/WindowsMSSQLConfiguration.h"

CVexilMSSQLService::CVexilMSSQLService(Vexil::WindowsMSSQLConfiguration& configuration)
    : configuration(configuration)
{
}

CVexilMSSQLService::~CVexilMSSQLService() = default;
