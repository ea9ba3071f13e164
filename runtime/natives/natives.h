// The built-in natives every heap registers.
#pragma once
