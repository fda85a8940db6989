// Everything an application needs.
#pragma once

#include "vok/BSWebViewUserAgent.h"
#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKLog.h"
#include "vok/VOKObject.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKRange.h"
#include "vok/VOKTool.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"
#include "vok/VOKXMLHandler.h"
