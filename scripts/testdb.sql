-- The database that storecheck expects as "test.db" in its working folder:
-- the two tables of the database operation suite and the eight tables of
-- the key and policy store, at schema version 1 and without any unique
-- constraint, since storecheck's suites run twice against one file. Not a
-- key database: make one of those with keyportctl db init. Ids are assigned by SQLite on insert (INTEGER
-- PRIMARY KEY without AUTOINCREMENT, so the first row of an empty table gets
-- id 1); foreign keys are plain integers without constraints, since the
-- object model suites write references to rows that do not exist.
BEGIN TRANSACTION;

CREATE TABLE test (
    id INTEGER PRIMARY KEY,
    name TEXT
);
INSERT INTO test (id, name) VALUES (1, 'test');

CREATE TABLE test2 (
    id INTEGER PRIMARY KEY,
    rev INTEGER,
    name TEXT
);
INSERT INTO test2 (id, rev, name) VALUES (1, 1, 'test');

CREATE TABLE "hsmKey" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "policyId" INTEGER,
    "locator" TEXT,
    "state" INTEGER,
    "bits" INTEGER,
    "algorithm" INTEGER,
    "role" INTEGER,
    "inception" INTEGER,
    "isRevoked" INTEGER,
    "keyType" INTEGER,
    "repository" TEXT,
    "backup" INTEGER
);

CREATE TABLE "keyData" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "zoneId" INTEGER,
    "hsmKeyId" INTEGER,
    "algorithm" INTEGER,
    "inception" INTEGER,
    "role" INTEGER,
    "introducing" INTEGER,
    "shouldRevoke" INTEGER,
    "standby" INTEGER,
    "activeZsk" INTEGER,
    "publish" INTEGER,
    "activeKsk" INTEGER,
    "dsAtParent" INTEGER,
    "keytag" INTEGER,
    "minimize" INTEGER
);

CREATE TABLE "keyState" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "keyDataId" INTEGER,
    "type" INTEGER,
    "state" INTEGER,
    "lastChange" INTEGER,
    "minimize" INTEGER,
    "ttl" INTEGER
);

CREATE TABLE "keyDependency" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "zoneId" INTEGER,
    "fromKeyDataId" INTEGER,
    "toKeyDataId" INTEGER,
    "type" INTEGER
);

CREATE TABLE "policy" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "name" TEXT,
    "description" TEXT,
    "signaturesResign" INTEGER,
    "signaturesRefresh" INTEGER,
    "signaturesJitter" INTEGER,
    "signaturesInceptionOffset" INTEGER,
    "signaturesValidityDefault" INTEGER,
    "signaturesValidityDenial" INTEGER,
    "signaturesValidityKeyset" INTEGER,
    "signaturesMaxZoneTtl" INTEGER,
    "denialType" INTEGER,
    "denialOptout" INTEGER,
    "denialTtl" INTEGER,
    "denialResalt" INTEGER,
    "denialAlgorithm" INTEGER,
    "denialIterations" INTEGER,
    "denialSaltLength" INTEGER,
    "denialSalt" TEXT,
    "denialSaltLastChange" INTEGER,
    "keysTtl" INTEGER,
    "keysRetireSafety" INTEGER,
    "keysPublishSafety" INTEGER,
    "keysShared" INTEGER,
    "keysPurgeAfter" INTEGER,
    "zonePropagationDelay" INTEGER,
    "zoneSoaTtl" INTEGER,
    "zoneSoaMinimum" INTEGER,
    "zoneSoaSerial" INTEGER,
    "parentRegistrationDelay" INTEGER,
    "parentPropagationDelay" INTEGER,
    "parentDsTtl" INTEGER,
    "parentSoaTtl" INTEGER,
    "parentSoaMinimum" INTEGER,
    "passthrough" INTEGER
);

CREATE TABLE "policyKey" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "policyId" INTEGER,
    "role" INTEGER,
    "algorithm" INTEGER,
    "bits" INTEGER,
    "lifetime" INTEGER,
    "repository" TEXT,
    "standby" INTEGER,
    "manualRollover" INTEGER,
    "rfc5011" INTEGER,
    "minimize" INTEGER
);

CREATE TABLE "databaseVersion" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "version" INTEGER
);
INSERT INTO "databaseVersion" ("id", "rev", "version") VALUES (1, 1, 1);

CREATE TABLE "zone" (
    "id" INTEGER PRIMARY KEY,
    "rev" INTEGER,
    "policyId" INTEGER,
    "name" TEXT,
    "signconfNeedsWriting" INTEGER,
    "signconfPath" TEXT,
    "nextChange" INTEGER,
    "ttlEndDs" INTEGER,
    "ttlEndDk" INTEGER,
    "ttlEndRs" INTEGER,
    "rollKskNow" INTEGER,
    "rollZskNow" INTEGER,
    "rollCskNow" INTEGER,
    "inputAdapterType" TEXT,
    "inputAdapterUri" TEXT,
    "outputAdapterType" TEXT,
    "outputAdapterUri" TEXT,
    "nextKskRoll" INTEGER,
    "nextZskRoll" INTEGER,
    "nextCskRoll" INTEGER
);

-- What the lookups search: the names policies and zones are found by, the
-- locator of an HSM key, and every foreign key, which the reads by a
-- foreign key, the child caches and the associated fetch search. Plain
-- indexes: nothing here is declared unique, since the object model allows
-- equal values.
CREATE INDEX "policyName" ON "policy" ("name");
CREATE INDEX "zoneName" ON "zone" ("name");
CREATE INDEX "zonePolicyId" ON "zone" ("policyId");
CREATE INDEX "policyKeyPolicyId" ON "policyKey" ("policyId");
CREATE INDEX "hsmKeyPolicyId" ON "hsmKey" ("policyId");
CREATE INDEX "hsmKeyLocator" ON "hsmKey" ("locator");
CREATE INDEX "keyDataZoneId" ON "keyData" ("zoneId");
CREATE INDEX "keyDataHsmKeyId" ON "keyData" ("hsmKeyId");
CREATE INDEX "keyStateKeyDataId" ON "keyState" ("keyDataId");
CREATE INDEX "keyDependencyZoneId" ON "keyDependency" ("zoneId");
CREATE INDEX "keyDependencyFromKeyDataId" ON "keyDependency" ("fromKeyDataId");
CREATE INDEX "keyDependencyToKeyDataId" ON "keyDependency" ("toKeyDataId");

COMMIT;
