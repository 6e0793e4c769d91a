// Usage query and usage model.
#pragma once
