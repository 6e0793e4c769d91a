// Browser login.
#pragma once
