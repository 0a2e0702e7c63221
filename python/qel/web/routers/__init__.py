"""One router per area of the planner: plan, estimate, child, population."""
