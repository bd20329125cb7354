-- wrk script for SavePerson: one signed URL (the first script argument) and a
-- new user id in every request's body, so each save adds a row.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

function init(args)
  path = args[1]
  prefix = "b" .. os.time() .. "t" .. thread_id .. "n"
  counter = 0
end

function request()
  counter = counter + 1
  local body = '["' .. prefix .. counter .. '","Name of a person","Country","1 Some Street, Some Town"]'
  return wrk.format("POST", path, { ["Content-Type"] = "application/json" }, body)
end
